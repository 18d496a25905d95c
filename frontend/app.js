// Start page until the real views arrive: shows the version and proves the transport
// (a command answer and the event subscription).
(function () {
  "use strict";
  const setText = (id, text) => {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  };

  window.transport
    .get("/api/app-info")
    .then((info) => setText("version", info.name + " " + info.display))
    .catch((error) => setText("version", "Version unavailable: " + error));

  window.transport.connectEvents({
    onOpen: () => setText("connection", "Connected to the core"),
    onClose: (info) => setText("connection", "Offline: " + info.reason),
  });
})();

// Device discovery, selection and Wi-Fi pairing inside the Settings view's device card.
// A Select writes `adb_device` alone at once; a typed address waits for Save settings; the
// core stores a paired address itself.

const ADB_DISCOVERY_TYPING_MS = 250;

const devicesState = {
  selectingSerial: null,
  discoverySnapshot: null,
  discoveryRunning: false,
  discoveryRenderTimer: null,
  discoveryRenderedHtml: null,
};

function pairingFormMarkup() {
  const input = (id, label, type, placeholder, help, helpId, extra) =>
    `<div class="field"><label class="field-label" for="${escapeAttr(id)}">${escapeHtml(label)}</label>` +
    `<input id="${escapeAttr(id)}" type="${escapeAttr(type)}" required autocomplete="off" ${extra}` +
    `${placeholder ? ` placeholder="${escapeAttr(placeholder)}"` : ""} aria-describedby="${escapeAttr(helpId)}">` +
    `<div class="field-hint" id="${escapeAttr(helpId)}">${escapeHtml(help)}</div></div>`;
  return (
    '<form class="settings-pairing" data-action="pair-wireless-device" novalidate>' +
    "<p class=\"field-hint\">On your phone, open Developer options \u2192 Wireless debugging \u2192 Pair device with pairing code. The pairing port and connection port are different.</p>" +
    '<div class="settings-fields">' +
    input("pairing-address", "Pairing address (IP:port)", "text", "192.168.1.20:37135", "Shown on the pairing-code screen.", "pairing-address-help", 'autocapitalize="off" spellcheck="false"') +
    input("pairing-device-address", "Connection address (IP:port)", "text", "192.168.1.20:41623", "Shown on the main Wireless debugging screen.", "pairing-device-help", 'autocapitalize="off" spellcheck="false"') +
    input("pairing-code", "Six-digit pairing code", "password", "", "Use the current code displayed on your phone.", "pairing-code-help", 'inputmode="numeric" pattern="[0-9]{6}" maxlength="6"') +
    "</div>" +
    '<div class="settings-pairing-actions"><button type="submit" class="btn" id="pair-wireless-btn">Pair and connect</button>' +
    '<span class="field-hint" id="pairing-feedback" role="status" aria-live="polite"></span></div></form>'
  );
}

// ---- scanning -------------------------------------------------------------------------------

async function refreshAdbDevices() {
  if (devicesState.discoveryRunning) return;
  const device = trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device);
  let rescan = false;
  devicesState.discoveryRunning = true;
  renderAdbDiscovery();
  try {
    const record = await readDeviceStatus();
    if (settingsState.deviceSelectionSaving || trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device) !== device) {
      rescan = true;
    } else {
      devicesState.discoverySnapshot = record && typeof record === "object" ? record : { ok: false, error: "" };
      deviceState.statusSnapshot = devicesState.discoverySnapshot;
      observeSetupDeviceStatus(devicesState.discoverySnapshot);
    }
  } catch (error) {
    if (settingsState.deviceSelectionSaving || trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device) !== device) rescan = true;
    else devicesState.discoverySnapshot = { ok: false, error: invokeErrorText(error) };
  } finally {
    devicesState.discoveryRunning = false;
    renderAdbDiscovery();
  }
  if (rescan && !settingsState.deviceSelectionSaving) refreshAdbDevices();
}

// ---- the list --------------------------------------------------------------------------------

const ADB_TRANSPORT_LABELS = { usb: "USB", tcp: "Network", emulator: "Emulator" };
const ADB_STATE_HINTS = {
  unauthorized: "Unlock the phone and accept its USB debugging authorization prompt, then refresh.",
  offline: "Check the cable or network connection, then refresh.",
  "no permissions": "Check your Linux Android udev rules and reconnect the cable, then refresh.",
};

function adbModelName(device) {
  return device && device.model ? String(device.model).replace(/_/g, " ") : "";
}

function adbDiscoveryDevices() {
  return devicesState.discoverySnapshot && Array.isArray(devicesState.discoverySnapshot.devices) ? devicesState.discoverySnapshot.devices.filter((d) => d && typeof d === "object") : [];
}

function adbDeviceRow(device, index, selected) {
  const serial = device.serial === undefined || device.serial === null ? "" : String(device.serial);
  const model = adbModelName(device);
  const type = hasOwn(ADB_TRANSPORT_LABELS, device.transport) ? ADB_TRANSPORT_LABELS[device.transport] : "ADB";
  const state = device.state === "device" ? "Ready" : String(device.state === undefined || device.state === null ? "" : device.state);
  const hint = hasOwn(ADB_STATE_HINTS, device.state) ? `<p class="field-hint">${escapeHtml(ADB_STATE_HINTS[device.state])}</p>` : "";
  const isSelected = serial !== "" && serial === selected;
  const label = devicesState.selectingSerial !== null && serial === devicesState.selectingSerial ? "Selecting\u2026" : isSelected ? "Selected" : "Select";
  const disabled = isSelected || settingsState.globalSettingsSaving;
  return (
    '<div class="adb-device-row"><div class="row-main">' +
    (model ? `<div class="row-title">${escapeHtml(model)}</div>` : "") +
    `<div class="adb-device-serial">${escapeHtml(serial)}</div>` +
    `<div class="row-subtitle">${escapeHtml(`${type} \u00b7 ${state}`)}</div>${hint}</div>` +
    `<button type="button" class="btn" data-action="use-adb-device" data-index="${escapeAttr(index)}"${disabled ? " disabled" : ""}>${escapeHtml(label)}</button></div>`
  );
}

function adbDiscoveryMarkup() {
  if (devicesState.discoveryRunning) return '<p class="field-hint">Scanning for ADB devices\u2026</p>';
  if (!devicesState.discoverySnapshot) return '<p class="field-hint">Refresh to detect USB, network, and emulator devices.</p>';
  if (devicesState.discoverySnapshot.ok === false) {
    return `<p class="field-hint">${escapeHtml(`Device scan failed: ${devicesState.discoverySnapshot.error || "ADB unavailable"}`)}</p>`;
  }
  const devices = adbDiscoveryDevices();
  if (!devices.length) {
    return (
      '<p class="field-hint">ADB reports no devices. If your phone is already connected with USB debugging enabled, try restarting the ADB server, then refresh. ' +
      "Otherwise, connect a data cable and enable USB debugging. You can also enter a network IP:port above.</p>"
    );
  }
  const selected = trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device);
  return devices.map((device, index) => adbDeviceRow(device, index, selected)).join("");
}

function setAdbDiscoveryResults(markup) {
  const region = document.getElementById("adb-discovery-results");
  if (!region) return;
  // An unchanged list is not written again, so the live region does not repeat itself.
  if (markup === devicesState.discoveryRenderedHtml && region.innerHTML === markup) return;
  region.innerHTML = markup;
  devicesState.discoveryRenderedHtml = region.innerHTML;
}

function renderAdbDiscovery() {
  const button = document.getElementById("adb-discovery-refresh");
  if (button) {
    button.disabled = devicesState.discoveryRunning;
    button.innerHTML = `${icon("refresh")} ${devicesState.discoveryRunning ? "Scanning\u2026" : "Refresh devices"}`;
  }
  setAdbDiscoveryResults(adbDiscoveryMarkup());
}

function scheduleAdbDiscoveryRender() {
  if (devicesState.discoveryRenderTimer !== null) clearTimeout(devicesState.discoveryRenderTimer);
  devicesState.discoveryRenderTimer = setTimeout(() => {
    devicesState.discoveryRenderTimer = null;
    renderAdbDiscovery();
  }, ADB_DISCOVERY_TYPING_MS);
}

// ---- selecting --------------------------------------------------------------------------------

async function useAdbDevice(index) {
  if (settingsState.globalSettingsSaving || devicesState.discoveryRunning) return;
  if (!devicesState.discoverySnapshot || devicesState.discoverySnapshot.ok === false) return;
  const device = adbDiscoveryDevices()[index];
  const field = document.getElementById(globalSettingFieldId("adb_device"));
  if (!device || !field || device.serial === undefined || device.serial === null) return;
  const serial = String(device.serial);
  field.value = serial;
  settingsState.globalSettingsDraft.adb_device = serial;
  settingsState.globalSettingsSaving = true;
  devicesState.selectingSerial = serial;
  renderAdbDiscovery();
  try {
    await persistGlobalSettings({ adb_device: serial });
    renderGlobalSettings();
    syncSettingsSaveState(`Device selected: ${adbModelName(device) || serial}`);
    addLogEntry(`Device selected: ${serial}`, "event-engine");
  } catch (error) {
    if (settingsState.globalSettingsDraft.adb_device === serial) delete settingsState.globalSettingsDraft.adb_device;
    renderGlobalSettings();
    syncSettingsSaveState(`Device selection failed: ${invokeErrorText(error)}`);
  } finally {
    devicesState.selectingSerial = null;
    settingsState.globalSettingsSaving = false;
    renderAdbDiscovery();
    syncSettingsSaveState(settingsSaveStatusText());
  }
}

// ---- pairing ---------------------------------------------------------------------------------

async function pairWirelessDevice() {
  if (settingsState.globalSettingsSaving) return;
  const form = document.querySelector("form.settings-pairing");
  const button = document.getElementById("pair-wireless-btn");
  const address = document.getElementById("pairing-address");
  const deviceAddress = document.getElementById("pairing-device-address");
  const code = document.getElementById("pairing-code");
  if (!form || !button || !address || !deviceAddress || !code) return;
  if (typeof form.reportValidity === "function" && !form.reportValidity()) return;
  if (button.disabled) return;
  const request = {
    pairing_address: address.value.trim(),
    device_address: deviceAddress.value.trim(),
    pairing_code: code.value.trim(),
  };
  const heldDraft = hasOwn(settingsState.globalSettingsDraft, "adb_device") ? settingsState.globalSettingsDraft.adb_device : undefined;
  settingsState.globalSettingsSaving = true;
  syncSettingsSaveState(settingsSaveStatusText());
  renderAdbDiscovery();
  button.disabled = true;
  setText("pairing-feedback", "Pairing\u2026");
  try {
    let answer;
    try {
      answer = await commandAnswer(transport.post("/api/adb/pair", request));
    } catch (error) {
      setText("pairing-feedback", `Pairing failed: ${invokeErrorText(error)}`);
      return;
    }
    if (answer.paired === true) {
      invalidateGameProfile();
      const configured = answer.configured_device === undefined || answer.configured_device === null ? "" : String(answer.configured_device);
      if (trimmedSetting(configured) !== trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device)) invalidateSetupChecks();
      shellState.settingsSnapshot = Object.assign({}, shellState.settingsSnapshot, { adb_device: configured });
      if (heldDraft !== undefined && settingsState.globalSettingsDraft.adb_device === heldDraft) delete settingsState.globalSettingsDraft.adb_device;
      renderGlobalSettings();
      setText("pairing-feedback", answer.ok === true ? "Paired and connected. Device address saved." : answerErrorText(answer, "Pairing succeeded; connection failed."));
      refreshAdbDevices();
    } else {
      setText("pairing-feedback", answerErrorText(answer, "Pairing failed. Generate a new code and try again."));
    }
  } finally {
    // The code never outlives the attempt.
    const field = document.getElementById("pairing-code");
    if (field) field.value = "";
    code.value = "";
    request.pairing_code = "";
    delete request.pairing_code;
    const again = document.getElementById("pair-wireless-btn");
    if (again) again.disabled = false;
    settingsState.globalSettingsSaving = false;
    syncSettingsSaveState(settingsSaveStatusText());
    renderAdbDiscovery();
  }
}

UI_ACTIONS.click["refresh-adb-devices"] = () => refreshAdbDevices();
UI_ACTIONS.click["use-adb-device"] = (el) => useAdbDevice(Number(el.getAttribute("data-index")));
UI_ACTIONS.input["adb-device-input"] = () => scheduleAdbDiscoveryRender();
UI_ACTIONS.submit["pair-wireless-device"] = (el, event) => {
  if (event && typeof event.preventDefault === "function") event.preventDefault();
  return pairWirelessDevice();
};

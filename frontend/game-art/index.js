// The game-art table: image files by domain and lower-case name, relative to the art base.
// No game art ships with Mavrikon, so every look-up falls back to the icon set's drawings.
(function (root) {
  "use strict";
  const GameArtFiles = {};
  root.GameArtFiles = GameArtFiles;
  if (typeof module === "object" && module && module.exports) module.exports = GameArtFiles;
})(typeof globalThis !== "undefined" ? globalThis : this);

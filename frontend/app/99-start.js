// Start-up, last: every view's names and actions exist by now.
installGlobalHandlers();
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", initMavrikonApp);
} else {
  initMavrikonApp();
}

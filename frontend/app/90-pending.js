// Stand-ins for what the views still to come own: the shell, the log and the feed call
// these by name. Each one is deleted by the change that brings the real one (a name
// defined twice fails the front-end tests). Until then renderers draw nothing, loaders
// load nothing, and the few records below keep their initial values.

function pendingView(viewClass, title) {
  return (
    `<div class="scroll-area ${viewClass}"><div class="page-head"><div><h1 class="page-title">${escapeHtml(title)}</h1></div></div>` +
    `${emptyState("setup", "This view is not available yet.")}</div>`
  );
}


// ---- support and updates ----------------------------------------------------------------

let updateStatusSnapshot = null;

function renderSupportView() {
  return pendingView("support-view", "Support");
}
function renderSupportDiagnostics() {}
function renderSupportUpdates() {}
function renderHeaderUpdateNotice() {}
function renderDashboardUpdateNotice() {}
async function fetchUpdateStatus() {}
async function checkForUpdates() {}
function applyUpdateStatus() {}

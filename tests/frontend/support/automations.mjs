// The automation list as the core answers it, and a page opened on it. jsdom has no modal
// dialogs, so the page gets the two dialog calls it uses (the real web view tests the rest).
import { openPage, settle } from "./page.mjs";
import { loadRecord } from "./records.mjs";

// The list the core's engine answers, with every automation of its registry.
export function automationsFixture() {
  return loadRecord("automations.list");
}

function withDialogs(window) {
  const proto = window.HTMLDialogElement.prototype;
  proto.showModal = function showModal() {
    this.setAttribute("open", "");
    const first = this.querySelector("[autofocus]");
    if (first) first.focus();
  };
  proto.close = function close() {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new window.Event("close"));
  };
}

// A page whose first automation load answered `list` (the fixture by default), on `route`.
export async function openAutomationsPage({ list = automationsFixture(), route = "automations", answers = {} } = {}) {
  const p = await openPage({ storage: { "mavrikon.activeRoute": route }, before: withDialogs, answers });
  p.transport.answer("GET", "/api/automations", list);
  await settle();
  p.fire = (el, type) => el.dispatchEvent(new p.window.Event(type, { bubbles: true }));
  p.click = (el) => el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  p.patches = () => JSON.parse(JSON.stringify(p.transport.calls.filter((c) => c.method === "PATCH").map((c) => [c.path, c.body])));
  return p;
}

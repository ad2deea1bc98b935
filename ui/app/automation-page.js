// Automation methods that act on the page itself the way a user would:
// sections, the agent picker, sidebar tabs, projects, the grid, plain
// clicks and typing, reading text, and quitting.
import { findBestPanel, serializePanel } from "./automation-match.js";

const kSettleMs = 150;
const kShortSettleMs = 100;
const kProjectSettleMs = 250;
const kTextPollMs = 150;
const kVisibleTextChars = 4000;
const kListedNames = 20;
// The answer to quitApp goes out before the process ends.
const kQuitDelayMs = 50;

export const kE2eDisabled = "Desktop E2E runtime is disabled";

export function createPageMethods(env, { e2e }) {
  const { invoke, state } = env;
  const doc = () => env.document;
  const byId = (id) => env.byId(id);
  const attr = (el, name) => (el ? el.getAttribute(name) : null);
  const placeholder = (id) => byId(id)?.placeholder ?? null;
  const visible = (el) => Boolean(el) && el.getClientRects().length > 0
    && env.window.getComputedStyle(el).visibility !== "hidden";
  const texts = (selector) => [...doc().querySelectorAll(selector)]
    .map((el) => (el.textContent || "").trim()).filter((t) => t !== "").slice(0, kListedNames);
  const visibleText = () => doc().body?.innerText ?? "";

  function find(selector) {
    const el = doc().querySelector(selector);
    if (!el) throw new Error(`Selector not found: ${selector}`);
    return el;
  }

  const selectedAgent = () => attr(doc().querySelector(".agent-pill.selected[data-agent]"), "data-agent");

  function snapshot() {
    return {
      title: doc().title,
      activeSection: attr(doc().querySelector(".nav-rail-item.active[data-section]"), "data-section"),
      selectedAgent: selectedAgent(),
      taskPlaceholder: placeholder("taskInput"),
      globalPlaceholder: placeholder("globalSessionInput"),
      remoteWorkspace: env.getRemoteWorkspaceContext() ?? null,
      folderPath: (byId("folderPath")?.textContent || "").trim(),
      visibleText: visibleText().slice(0, kVisibleTextChars),
      projectNames: texts(".project-card-name"),
      sessionNames: texts(".session-name"),
    };
  }

  function tabsAnswer(extra = {}) {
    return {
      ...extra,
      activeTab: extra.activeTab !== undefined ? extra.activeTab
        : attr(doc().querySelector(".sidebar-tab.active[data-tab]"), "data-tab"),
      sessionsVisible: visible(byId("tabSessions")),
      projectsVisible: visible(byId("tabProjects")),
      filesVisible: visible(byId("tabFiles")),
    };
  }

  const projectCards = () => [...doc().querySelectorAll(".project-card")];

  async function switchTo(section) {
    env.switchSection(section);
    await env.sleep(kSettleMs);
  }

  const methods = {
    async refresh(section) {
      if (section) env.switchSection(section);
      await env.reloadActiveSection();
      return snapshot();
    },

    async switchSection(section) {
      await switchTo(section);
      return snapshot();
    },

    async openProviderModal(provider) {
      env.openProviderModal(provider);
      await env.sleep(kSettleMs);
      return snapshot();
    },

    async closeProviderModal() {
      byId("providerModal")?.classList.remove("open");
      await env.sleep(kShortSettleMs);
      return snapshot();
    },

    async selectAgent(agent) {
      const pill = [...doc().querySelectorAll(".agent-pill[data-agent]")].find((p) => p.getAttribute("data-agent") === agent);
      if (!pill) throw new Error(`Unknown or unavailable agent: ${agent}`);
      if (pill.classList.contains("not-installed")) throw new Error(`Agent is not installed: ${agent}`);
      pill.click();
      await env.sleep(kSettleMs);
      if (selectedAgent() !== agent) throw new Error(`Agent selection did not apply: ${agent}`);
      return {
        selectedAgent: selectedAgent(), taskPlaceholder: placeholder("taskInput"),
        globalPlaceholder: placeholder("globalSessionInput"),
      };
    },

    async switchSidebarTab(tab) {
      if (["local", "workstations", "organization"].includes(tab)) {
        await switchTo(tab);
        return tabsAnswer({ activeSection: env.getActiveSection(), activeTab: null });
      }
      const button = [...doc().querySelectorAll(".sidebar-tab[data-tab]")].find((b) => b.getAttribute("data-tab") === tab);
      if (!button) throw new Error(`Unknown sidebar tab: ${tab}`);
      button.click();
      await env.sleep(kSettleMs);
      return tabsAnswer();
    },

    async listProjects() {
      await env.loadProjects();
      return projectCards().map((card) => ({ path: attr(card, "data-path"), name: attr(card, "data-name") }));
    },

    async expandProject(match) {
      await env.loadProjects();
      const wanted = String(match ?? "").toLowerCase();
      const card = projectCards().find((c) => [attr(c, "data-path"), attr(c, "data-name")]
        .some((v) => v !== null && (v.toLowerCase() === wanted || v.toLowerCase().includes(wanted))));
      if (!card) throw new Error(`Project not found: ${match}`);
      card.click();
      await env.sleep(kProjectSettleMs);
      return { expandedProject: attr(card, "data-name"), expandedPath: attr(card, "data-path") };
    },

    async setGridLayout(layout) {
      const wanted = String(layout ?? "").toLowerCase();
      const option = [...doc().querySelectorAll("[data-grid]")].find((el) => el.getAttribute("data-grid") === wanted);
      if (!option) throw new Error(`Unknown grid layout: ${layout}`);
      option.click();
      await env.sleep(kSettleMs);
      return {
        layout: `${state.gridRows()}x${state.gridCols()}`, maxTerminals: state.maxTerminals(),
        terminals: state.panels().length,
      };
    },

    async setTerminalZoom(match, zoomed = true) {
      const context = { sessions: state.sessions(), focusedTermId: state.focusedTermId() };
      const panel = findBestPanel(match, state.panels(), context);
      if (!panel) throw new Error("No matching terminal is open");
      const want = zoomed !== false;
      if ((state.zoomedTermId() === panel.termId) !== want) {
        env.toggleZoom(panel.termId);
        await env.sleep(kSettleMs);
      }
      return {
        ok: true, zoomed: state.zoomedTermId() === panel.termId, activeZoomedTermId: state.zoomedTermId() ?? null,
        terminal: serializePanel(panel, { sessions: state.sessions(), focusedTermId: state.focusedTermId() }),
      };
    },

    async click(selector) {
      const el = find(selector);
      el.scrollIntoView?.({ block: "center", inline: "center" });
      el.click();
      await env.sleep(kSettleMs);
      return { ok: true, selector };
    },

    // `options.clear` false adds the text to what the field holds instead
    // of replacing it.
    async type(selector, text, options = {}) {
      const el = find(selector);
      const value = String(text ?? "");
      el.focus?.();
      el.value = options?.clear === false ? `${el.value ?? ""}${value}` : value;
      el.dispatchEvent(new Event("input", { bubbles: true }));
      el.dispatchEvent(new Event("change", { bubbles: true }));
      const submitted = Boolean(options?.submit);
      if (submitted) {
        el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true }));
        el.dispatchEvent(new KeyboardEvent("keyup", { key: "Enter", code: "Enter", bubbles: true }));
      }
      await env.sleep(kSettleMs);
      return { ok: true, selector, textLength: value.length, submitted };
    },

    async pressKey(key) {
      const target = doc().activeElement || doc().body;
      target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      target.dispatchEvent(new KeyboardEvent("keyup", { key, bubbles: true }));
      await env.sleep(kShortSettleMs);
      return { ok: true, key };
    },

    getText(selector) {
      const el = find(selector);
      return { selector, text: el.innerText ?? el.textContent ?? "" };
    },

    async waitForText(text, timeout = 10000) {
      const wanted = String(text ?? "");
      const deadline = env.now() + timeout;
      for (;;) {
        if (visibleText().includes(wanted)) return { ok: true, text: wanted };
        if (env.now() >= deadline) throw new Error(`Text not found: ${wanted}`);
        await env.sleep(kTextPollMs);
      }
    },

    snapshot,

    getActiveSection() {
      return env.getActiveSection();
    },

    async persistWindowState() {
      await invoke("persist_window_state", {});
      return { ok: true };
    },

    async quitApp() {
      await invoke("persist_window_state", {}).catch(() => {});
      env.setTimeout(() => { invoke("quit_app", {}).catch(() => {}); }, kQuitDelayMs);
      return { ok: true };
    },
  };

  // The core decides whether the mode is on; asked at every call.
  const requireE2e = async () => {
    const runtime = await invoke("get_e2e_runtime", {}).catch(() => null);
    if (runtime?.enabled !== true) throw new Error(kE2eDisabled);
  };

  if (e2e) {
    methods.applyFixture = async (fixture, section) => {
      await requireE2e();
      await invoke("set_e2e_fixture", { fixture });
      await env.updateContextAndRail();
      if (section) env.switchSection(section);
      await env.reloadActiveSection();
      return { ok: true };
    };
    methods.clearFixture = async () => {
      await requireE2e();
      await invoke("clear_e2e_fixture", {});
      await env.updateContextAndRail();
      env.switchSection("local");
      return { ok: true };
    };
  }
  return methods;
}

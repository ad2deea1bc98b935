// The markup of one terminal panel: header, toolbar, search bar, TODO list
// and the body the widget opens in. Names and folders are user data, so
// everything is built as elements and text, never as markup.

export const kSlashCommands = [
  ["/compact", "Compact conversation"],
  ["/clear", "Clear conversation"],
  ["/status", "Show status"],
  ["/cost", "Show cost"],
  ["/doctor", "Run diagnostics"],
  ["/memory", "Show memory"],
  ["/help", "Show help"],
];

export const kZoomGlyph = "\u25A1";
export const kRestoreGlyph = "\u2750";

function el(tag, className, props = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const [key, value] of Object.entries(props)) {
    if (key === "text") node.textContent = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  if (tag === "button" && !props.type) node.type = "button";
  return node;
}

// The last segment of a folder, with Windows separators read as "/".
export function projectLabel(cwd) {
  const parts = String(cwd || "").replace(/\\/g, "/").split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : "";
}

function buildSearchBar() {
  const searchBar = el("div", "term-search-bar");
  const searchInput = el("input", "term-search-input", {
    type: "text", placeholder: "Search...", title: "Search terminal output (Enter=next, Shift+Enter=prev)", spellcheck: false,
  });
  const searchClose = el("button", "term-search-close", { text: "\u00D7", title: "Close search (Escape)" });
  searchBar.append(searchInput, searchClose);
  return { searchBar, searchInput, searchClose };
}

// A panel on a terminal of another workstation: the "RELAY" badge in the
// header, and no toolbar, TODO list, spinner or project label.
export function buildRelayPanelElements({ termId, name, relayName, instanceId }) {
  const panel = el("div", "term-panel relay-panel");
  panel.dataset.termId = termId;
  const header = el("div", "term-header", { draggable: true });
  const badge = el("span", "relay-badge", { text: "RELAY", title: `Connected via relay to ${relayName}` });
  const headerName = el("span", "term-header-name", { text: name, title: `Relay terminal \u2014 ${instanceId ?? ""}` });
  const zoomBtn = el("button", "term-header-btn term-zoom-btn", { text: kZoomGlyph, title: "Maximize / Restore" });
  const closeBtn = el("button", "term-header-btn term-close-btn", { text: "\u00D7", title: "Close relay terminal" });
  header.append(badge, headerName, el("span", "term-header-spacer"), zoomBtn, closeBtn);
  const { searchBar, searchInput, searchClose } = buildSearchBar();
  const body = el("div", "term-body");
  panel.append(header, searchBar, body);
  return { panel, header, headerName, badge, zoomBtn, closeBtn, searchBar, searchInput, searchClose, body };
}

export function buildPanelElements({ termId, name, cwd, showToolbar }) {
  const panel = el("div", "term-panel");
  panel.dataset.termId = termId;

  const header = el("div", "term-header", { draggable: true });
  const headerName = el("span", "term-header-name", { text: name, title: "Double-click to rename" });
  header.append(headerName);
  const label = projectLabel(cwd);
  if (label) header.append(el("span", "term-header-project", { text: label, title: String(cwd) }));
  const spinner = el("span", "term-spinner", { title: "Agent is working..." });
  const zoomBtn = el("button", "term-header-btn term-zoom-btn", { text: kZoomGlyph, title: "Maximize / Restore (Escape)" });
  const closeBtn = el("button", "term-header-btn term-close-btn", { text: "\u00D7", title: "Close terminal (Ctrl+W)" });
  header.append(spinner, el("span", "term-header-spacer"), zoomBtn, closeBtn);

  const toolbar = el("div", `term-toolbar${showToolbar ? "" : " hidden"}`);
  const pasteBtn = el("button", "term-tool-btn", { text: "Paste", title: "Smart paste \u2014 text or image from clipboard" });
  const attachBtn = el("button", "term-tool-btn", { text: "Attach", title: "Attach file to conversation (@path)" });
  const todoBtn = el("button", "term-tool-btn", { text: "TODO", title: "Add TODOs to send later" });
  const cmdWrap = el("div", "term-cmd-wrap");
  const cmdBtn = el("button", "term-tool-btn", { text: "/ Cmd", title: "Quick slash commands" });
  const cmdDropdown = el("div", "term-cmd-dropdown");
  for (const [command, text] of kSlashCommands) {
    const item = el("button", "term-cmd-item", { title: text });
    item.dataset.cmd = command;
    item.append(el("span", "term-cmd-name", { text: command }), el("span", "term-cmd-label", { text }));
    cmdDropdown.append(item);
  }
  cmdWrap.append(cmdBtn, cmdDropdown);
  const hideBtn = el("button", "term-tool-btn term-toolbar-hide", { text: "\u2039", title: "Hide toolbar" });
  toolbar.append(pasteBtn, attachBtn, todoBtn, cmdWrap, el("span", "term-header-spacer"), hideBtn);
  const toolbarShow = el("button", `term-toolbar-show${showToolbar ? "" : " visible"}`, { text: "\u203A", title: "Show toolbar" });

  const { searchBar, searchInput, searchClose } = buildSearchBar();

  const todoPanel = el("div", "term-todo-panel", { id: `todo-${termId}` });
  const todoHead = el("div", "term-todo-head");
  const todoSend = el("button", "term-todo-send", { text: "Send", title: "Send checked TODOs (or all if none checked)" });
  const todoClose = el("button", "term-todo-close", { text: "\u00D7", title: "Close" });
  todoHead.append(el("span", "term-todo-title", { text: "TODOs" }), el("span", "term-header-spacer"), todoSend, todoClose);
  const todoList = el("div", "todo-list");
  const todoRow = el("div", "term-todo-add");
  const todoInput = el("input", "todo-input", { type: "text", placeholder: "Add a TODO..." });
  const todoAdd = el("button", "todo-add", { text: "+" });
  todoRow.append(todoInput, todoAdd);
  todoPanel.append(todoHead, todoList, todoRow);

  const body = el("div", "term-body");
  panel.append(header, toolbar, toolbarShow, searchBar, todoPanel, body);

  return {
    panel, header, headerName, spinner, zoomBtn, closeBtn, toolbar, toolbarShow, hideBtn, pasteBtn, attachBtn, todoBtn,
    cmdBtn, cmdDropdown, searchBar, searchInput, searchClose, todoPanel, todoList, todoInput, todoAdd, todoSend,
    todoClose, body,
  };
}

// One TODO row: check box, text and a remove button.
export function buildTodoItem(text, onRemove) {
  const row = el("div", "todo-item");
  const remove = el("button", "todo-remove", { text: "\u00D7", title: "Remove" });
  remove.addEventListener("click", () => { row.remove(); onRemove(); });
  row.append(el("input", "todo-check", { type: "checkbox" }), el("span", "todo-text", { text }), remove);
  return row;
}

// The terminal grid's functions, bound once at start-up, for the views that
// open terminals. It imports no view, so every view may import it.
import { isRemoteWorkspaceActive, getRemoteWorkspaceContext } from "./remote-workspace.js";

let grid = {
  spawnTerminal: null, spawnRelayTerminal: null, getAgentFlags: null, checkGridSpace: () => true,
  toggleSidebar: () => {}, toggleToolbar: () => {}, updateGridSelector: () => {}, updateGrid: () => {},
  fitAllTerminals: () => {}, toggleZoom: () => {}, applyFontSize: null,
};

export function _bindSettings(fns) {
  grid = { ...grid, ...fns };
}

// The terminal grid's functions, for the views.
export function gridFunctions() {
  return grid;
}

export function spawnWorkspaceTerminal(name, cwd, command, options = {}) {
  if (isRemoteWorkspaceActive()) {
    const ctx = getRemoteWorkspaceContext();
    return grid.spawnRelayTerminal(ctx.sessionId, ctx.name, ctx.instanceId, {
      forceNew: true, label: name, cwd, command, ...options,
    });
  }
  return grid.spawnTerminal(null, name, cwd, command, null, options);
}

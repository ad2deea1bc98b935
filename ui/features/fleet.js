// Tags of a workstation, shown in the workstation detail panel. Editing tags
// is not available yet; the editor says so rather than showing an empty list.
import { esc } from "../app/state.js";

export function renderTagsEditor(instanceId, container) {
  if (!container) return;
  container.innerHTML = `<div class="cloud-card-title">Tags</div>
    <div class="cloud-empty">${esc("Tags are not available yet.")}</div>`;
}

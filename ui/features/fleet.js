// The fleet tools of the controller console: the tag editor of a
// workstation, drawn into the Workstations view's detail panel.
import { invoke } from "../bridge/shell.js";
import { esc, errorText, setStatus } from "../app/state.js";
import { getInstanceTags, updateInstanceTags } from "./controller.js";

async function loadTags(instanceId) {
  try {
    const tags = await getInstanceTags({ invoke, instanceId });
    return Array.isArray(tags) ? tags : [];
  } catch {
    return [];
  }
}

// Draws the tags of `instanceId` into `container`. The whole list is
// written back on every change, so two chips of one tag both go on removal.
export async function renderTagsEditor(instanceId, container, { canManage = false } = {}) {
  if (!container) return;
  const tags = await loadTags(instanceId);
  const chips = tags.length
    ? tags.map((tag, i) => `<span class="tag-chip"><span class="tag-chip-text">${esc(tag)}</span>`
      + `<button class="tag-chip-remove" type="button" title="Remove tag" data-tag-index="${i}"${canManage ? "" : " disabled"}>\u00D7</button></span>`).join("")
    : `<span class="cloud-empty">No tags</span>`;
  const controls = canManage
    ? `<div class="tag-add"><input class="tag-input" type="text" placeholder="Add tag..." autocomplete="off" spellcheck="false">`
      + `<button class="btn-small tag-add-btn" type="button">Add</button></div>`
    : `<div class="cloud-empty tag-note">Admin access is required to edit tags.</div>`;
  container.innerHTML = `<div class="tags-editor"><div class="ws-detail-section">Tags</div>`
    + `<div class="tag-chips">${chips}</div>${controls}</div>`;

  const write = async (next, done, failed) => {
    try {
      await updateInstanceTags({ invoke, instanceId, tags: next });
      await renderTagsEditor(instanceId, container, { canManage });
      setStatus(done);
    } catch (error) {
      setStatus(`${failed}${errorText(error)}`);
    }
  };
  const input = container.querySelector(".tag-input");
  const add = () => {
    const tag = String(input?.value ?? "").trim();
    if (!tag) return;
    write([...tags, tag], "Tag added", "Failed to add tag: ");
  };
  container.querySelector(".tag-add-btn")?.addEventListener("click", add);
  input?.addEventListener("keydown", (event) => { if (event.key === "Enter") add(); });
  for (const button of container.querySelectorAll(".tag-chip-remove")) {
    button.addEventListener("click", () => {
      const chosen = tags[Number(button.getAttribute("data-tag-index"))];
      write(tags.filter((t) => t !== chosen), "Tag removed", "Failed to remove tag: ");
    });
  }
}

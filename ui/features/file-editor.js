// The file editor overlay: open a file of the workspace, edit, save, close
// without losing unsaved changes unasked.
import { $, setStatus, errorText, detailFilePath, setDetailFilePath, detailDirty, setDetailDirty } from "../app/state.js";
import { invokeWorkspaceCommand } from "./remote-workspace.js";

export async function showFileDetail(path, failurePrefix = "Error reading file: ") {
  try {
    const text = await invokeWorkspaceCommand("read_file_cmd", { path });
    // Another file replaces the open one; unsaved changes are not dropped
    // without asking.
    if (detailFilePath && detailDirty && !window.confirm("Unsaved changes will be lost. Close anyway?")) return;
    setDetailFilePath(path);
    setDetailDirty(false);
    const title = $("detailTitle");
    if (title) title.textContent = String(path).split(/[/\\]/).pop();
    const content = $("detailContent");
    if (content) content.value = typeof text === "string" ? text : String(text?.content ?? "");
    $("detailSave")?.classList.remove("dirty");
    $("detailOverlay")?.classList.add("open");
    content?.focus();
  } catch (e) {
    setStatus(`${failurePrefix}${errorText(e)}`);
  }
}

export function closeDetail() {
  if (detailDirty && !window.confirm("Unsaved changes will be lost. Close anyway?")) return;
  setDetailFilePath(null);
  setDetailDirty(false);
  $("detailOverlay")?.classList.remove("open");
}

export async function saveDetail() {
  if (!detailFilePath) return;
  const path = detailFilePath;
  const content = $("detailContent")?.value ?? "";
  try {
    await invokeWorkspaceCommand("save_file_cmd", { path, content });
    // Typing during the save, or another file opened meanwhile, keeps the
    // editor dirty: only the text that reached the file is clean.
    if (detailFilePath === path && ($("detailContent")?.value ?? "") === content) {
      setDetailDirty(false);
      $("detailSave")?.classList.remove("dirty");
    }
    setStatus(`Saved: ${String(path).split(/[/\\]/).pop()}`);
  } catch (e) {
    setStatus(`Error saving: ${errorText(e)}`);
  }
}

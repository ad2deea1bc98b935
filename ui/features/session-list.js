// Decisions of the sessions sidebar that need no page: the list's
// fingerprint, filter and time groups, the range of a Shift-click, the task
// text allowed on a command line, and which listed session a freshly started
// panel belongs to.

const kHourMs = 3600 * 1000;
const kDayMs = 24 * kHourMs;
const kWeekMs = 7 * kDayMs;

// The lowest score that links a panel to a session file: an agent match
// alone is not enough, it needs the folder, the name or the start time too.
export const kAdoptionThreshold = 600;

export function sessionsFingerprint(list) {
  return list.map((s) => `${s.id}${s.ts}`).join("|");
}

// `query` is already trimmed and lower-cased.
export function filterSessions(list, query) {
  if (!query) return list.slice();
  return list.filter((s) => [s.name, s.branch, s.project].some((v) => String(v ?? "").toLowerCase().includes(query)));
}

// The time groups in their order; empty ones are left out, and each keeps
// the order of the list.
export function groupSessions(list, pinnedIds, nowMs) {
  const groups = [["Pinned", []], ["Today", []], ["This week", []], ["Older", []]];
  const into = (label) => groups.find(([l]) => l === label)[1];
  for (const s of list) {
    if (pinnedIds.has(s.id)) { into("Pinned").push(s); continue; }
    const ts = Date.parse(s.ts);
    const age = Number.isFinite(ts) ? nowMs - ts : Infinity;
    if (age < kDayMs) into("Today").push(s);
    else if (age < kWeekMs) into("This week").push(s);
    else into("Older").push(s);
  }
  return groups.filter(([, items]) => items.length).map(([label, items]) => ({ label, items }));
}

// The ids from one to the other, both included, in the order of `ids`;
// nothing when either is not there.
export function idsBetween(ids, fromId, toId) {
  const a = ids.indexOf(fromId);
  const b = ids.indexOf(toId);
  if (a < 0 || b < 0) return [];
  return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
}

// A new session's task goes into a command line: only plain characters stay.
export function sanitizeTask(task) {
  return String(task ?? "").replace(/[^A-Za-z0-9 _\-/:.,]/g, "");
}

const lower = (v) => String(v ?? "").toLowerCase();

// How well `session` fits the pending `panel`; null when it cannot be the
// panel's. `taken` holds the ids already shown by panels or adopted in this
// pass.
export function adoptionScore(session, panel, taken) {
  if (!session?.id || taken.has(session.id)) return null;
  if (Array.isArray(panel.pendingSessionIds) && panel.pendingSessionIds.includes(session.id)) return null;
  let score = 0;
  const pendingAgent = lower(panel.pendingAgent);
  const agent = lower(session.agent);
  if (pendingAgent && pendingAgent === agent) score += 500;
  else if (pendingAgent && agent) return null;

  const cwd = lower(session.cwd);
  const panelCwd = lower(panel.cwd);
  if (cwd === panelCwd) score += 250;
  else if (cwd.startsWith(panelCwd)) score += 120;

  const name = lower(session.name);
  const panelName = lower(panel.name);
  const prompt = lower(panel.pendingPrompt);
  if (name === panelName) score += 300;
  else if (name.includes(panelName)) score += 220;
  else if (prompt && name.includes(prompt)) score += 240;

  const ts = Date.parse(session.ts);
  if (panel.createdAtMs && Number.isFinite(ts)) {
    const delta = ts - panel.createdAtMs;
    if (delta >= -2000 && delta <= 15000) score += 240;
    else if (delta > 15000 && delta <= 60000) score += 120;
    else return null;
  }
  return score;
}

// For each pending panel in grid order, the best listed session scoring at
// least the threshold. Answers [{ panel, sessionId }].
export function pickAdoptions(pendingPanels, list, shownIds) {
  const taken = new Set(shownIds);
  const picks = [];
  for (const panel of pendingPanels) {
    let best = null;
    let bestScore = -1;
    for (const s of list) {
      const score = adoptionScore(s, panel, taken);
      if (score === null || score < kAdoptionThreshold || score <= bestScore) continue;
      best = s;
      bestScore = score;
    }
    if (!best) continue;
    taken.add(best.id);
    picks.push({ panel, sessionId: best.id });
  }
  return picks;
}

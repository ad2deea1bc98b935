// Token usage and cost of the agents. Not available yet: the loader says so
// instead of drawing zero counts.
export async function loadUsage() {
  throw new Error("Usage statistics are not available yet");
}

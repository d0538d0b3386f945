// History pruning: sends the history unchanged until the pruning rules are built.
export const PRUNE_DEFAULTS = Object.freeze({
  topicShift: true,
  whitespace: true,
  requestTrim: true,
  handover: true,
  ctxPairs: 4,
});

export function pruneMessages(messages) {
  return Array.isArray(messages) ? messages.slice() : [];
}

export function pruneForHandover(messages) {
  return Array.isArray(messages) ? messages.slice() : [];
}

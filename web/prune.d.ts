// Types of prune.js.
export interface PruneOpts {
  topicShift: boolean;
  whitespace: boolean;
  requestTrim: boolean;
  handover: boolean;
  ctxPairs?: number;
}

export interface PruneMsg {
  role: 'user' | 'assistant' | string;
  content: string;
  [field: string]: unknown;
}

export interface PruneCfg {
  keepRecentPairs?: number;
  minRecentPairs?: number;
  threshold?: number;
}

export const PRUNE_DEFAULTS: Readonly<PruneOpts>;
export function terms(text: string): Set<string>;
export function jaccard(a: Set<string>, b: Set<string>): number;
export function isFollowup(text: string): boolean;
export function trimEnds(t: string): string;
export function normalizeWhitespace(s: string): string;
export function trimRequest(s: string): string;
export function pruneMessages(messages: PruneMsg[], opts?: Partial<PruneOpts>, cfg?: PruneCfg): PruneMsg[];
export function pruneForHandover(messages: PruneMsg[], opts?: Partial<PruneOpts>): PruneMsg[];

// Sensitive-data detectors: finds nothing until the detectors are built.
export const GUARD_DEFAULTS = Object.freeze({ enabled: true, scanText: true, scanImages: true });

export function scanText() {
  return [];
}

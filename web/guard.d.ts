// Types of guard.js.
export interface GuardOpts {
  enabled: boolean;
  scanText: boolean;
  scanImages: boolean;
}

export type FindingType =
  | 'card' | 'mrz' | 'doc' | 'iban' | 'email' | 'ssn' | 'ip' | 'phone'
  | 'apikey' | 'privkey' | 'password' | 'hexsecret' | 'mnemonic' | 'address';

export interface Finding {
  type: FindingType;
  label: string;
}

export const GUARD_DEFAULTS: Readonly<GuardOpts>;
export function scanText(text: unknown, opts?: { ocr?: boolean }): Finding[];

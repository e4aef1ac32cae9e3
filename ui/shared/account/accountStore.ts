import { create } from "zustand";
import { getAccountStatus } from "../ipc/ipc";
import type { AccountStatus } from "../records";

interface AccountStore {
  status: AccountStatus | null;
  set(status: AccountStatus): void;
  load(): Promise<void>;
}

export const useAccountStore = create<AccountStore>()((set) => ({
  status: null,
  set: (status) => set({ status }),
  async load() {
    try {
      set({ status: await getAccountStatus() });
    } catch {
      // keep what the sidebar shows
    }
  },
}));

export function signedInPerson(
  status: AccountStatus | null,
): { name: string | null; email: string | null } | null {
  if (!status || !status.available || status.state === "signedOut") return null;
  return { name: status.name, email: status.email };
}

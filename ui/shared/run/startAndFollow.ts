import { isCommandError, startRun } from "../ipc/ipc";
import type { TestRequest } from "../records";
import { useRunStore } from "./runStore";

/** Starts a run and follows it in the run store; rejects with whichever step failed. */
export async function startAndFollow(request: TestRequest): Promise<string> {
  const id = await startRun(request);
  await useRunStore.getState().follow(id);
  return id;
}

export function messageOf(failure: unknown): string {
  if (isCommandError(failure)) return failure.message;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

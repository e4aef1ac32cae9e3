import { describe, expect, it } from "vitest";
import { loadSaved, remember, SAVED_KEY, type SavedServer } from "../../features/custom-server/savedServers";

function memory(initial: string | null = null) {
  const map = new Map<string, string>();
  if (initial !== null) map.set(SAVED_KEY, initial);
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}
const s = (host: string, port = "5201", label = ""): SavedServer => ({ host, port, label });

describe("saved servers", () => {
  it.each([
    ["nothing stored", null, []],
    ["unreadable JSON", "{not json", []],
    ["an object", '{"host":"a","port":"1","label":""}', []],
    ["a number", "42", []],
    ["null", "null", []],
    ["a port stored as a number", '[{"host":"a","port":5201,"label":""},{"host":"b","port":"1","label":"B"}]', [s("b", "1", "B")]],
    ["entries that are not records", '[null, "a", 3, {"host":"c","port":"2"}]', []],
    ["extra keys, such as a password", '[{"host":"a","port":"1","label":"","password":"pw"}]', [s("a", "1")]],
    ["more than five", JSON.stringify([1, 2, 3, 4, 5, 6, 7].map((n) => s(`h${n}`))), [1, 2, 3, 4, 5].map((n) => s(`h${n}`))],
  ])("%s", (_, stored, expected) => {
    expect(loadSaved(memory(stored))).toEqual(expected);
  });

  it("a blocked storage reads as empty and remembering does nothing", () => {
    const blocked = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    expect(loadSaved(blocked)).toEqual([]);
    expect(() => remember(s("a"), blocked)).not.toThrow();
    expect(loadSaved(null)).toEqual([]);
  });

  it("the same address and port moves to the front with its new label; a sixth pushes the oldest out", () => {
    const store = memory(JSON.stringify([s("a"), s("b"), s("c", "5201", "old"), s("c", "5202"), s("d")]));
    remember(s("c", "5201", "new"), store);
    expect(loadSaved(store).map((x) => `${x.host}:${x.port}:${x.label}`)).toEqual(["c:5201:new", "a:5201:", "b:5201:", "c:5202:", "d:5201:"]);
    remember(s("e"), store);
    expect(loadSaved(store).map((x) => x.host)).toEqual(["e", "c", "a", "b", "c"]);
    // only the three fields are written, whatever the caller hands over
    remember({ ...s("f"), password: "pw" } as SavedServer, store);
    expect(store.map.get(SAVED_KEY)).not.toContain("pw");
  });
});

/** A local time as History and the hosting screen write it: "9:14 AM", in fixed English words. */
export function timeOfDay(d: Date): string {
  const h = d.getHours();
  const hour = h % 12 === 0 ? 12 : h % 12;
  return `${hour}:${String(d.getMinutes()).padStart(2, "0")} ${h < 12 ? "AM" : "PM"}`;
}

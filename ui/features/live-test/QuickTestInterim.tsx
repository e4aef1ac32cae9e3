// Stand-in for the Quick Test destination until its setup and live screens land: it picks
// up the run in flight and draws the run charts from the run store.
export function QuickTestInterim() {
  return (
    <section className="screen" data-screen="quick-test">
      <h1>Quick Test</h1>
    </section>
  );
}

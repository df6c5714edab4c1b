import { useHelper } from "../../data/HelperProvider";

// The third tab: the range, the report's tiles, chart and lists, the saved
// candidates and the exports go below the head.
export function ReportsScreen() {
  const { config, runtime } = useHelper();
  if (!config || !runtime) return null;
  return (
    <section className="reports">
      <div className="reports-head">
        <div className="eyebrow">Reports</div>
        <h1>Reports</h1>
      </div>
    </section>
  );
}

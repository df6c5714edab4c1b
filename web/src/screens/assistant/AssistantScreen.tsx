import { useHelper } from "../../data/HelperProvider";
import { ScreenHead } from "../ScreenHead";

// The fourth tab: the AI Provider, Local profile memory and AI Review Intent
// cards go below the head.
export function AssistantScreen() {
  const { config, runtime } = useHelper();
  if (!config || !runtime) return null;
  return (
    <section className="assistant">
      <ScreenHead eyebrow=" AI Assistance" title="AI Assistance" />
    </section>
  );
}

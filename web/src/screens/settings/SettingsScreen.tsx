import { useHelper } from "../../data/HelperProvider";
import { ScreenHead } from "../ScreenHead";

// The fifth tab: the pairing, extension, example-request and privacy cards go below the head.
export function SettingsScreen() {
  const { config, runtime } = useHelper();
  if (!config || !runtime) return null;
  return (
    <section className="settings">
      <ScreenHead
        eyebrow=" local configuration"
        title="Settings"
        sub="Everything below lives on this device. Nothing is sent anywhere."
      />
    </section>
  );
}

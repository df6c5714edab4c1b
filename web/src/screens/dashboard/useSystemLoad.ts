import { useEffect, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { unlessChanged } from "../../data/sameAnswer";
import type { SystemLoadSnapshot } from "../../data/types";

export const SYSTEM_LOAD_POLL_MS = 5000;

// The latest system-load snapshot, asked for at once and every 5 s while the
// Dashboard is shown (these requests keep the sampler running). A failed
// request keeps the last snapshot; none until the first answer. An answer
// equal to the one held (no new sample since) keeps the held one, so the card
// is not drawn again.
export function useSystemLoad(): SystemLoadSnapshot | null {
  const { getSystemLoad } = useHelper();
  const [snapshot, setSnapshot] = useState<SystemLoadSnapshot | null>(null);

  useEffect(() => {
    let mounted = true;
    const ask = () => {
      getSystemLoad().then(
        (s) => {
          if (mounted) setSnapshot((held) => unlessChanged(held, s));
        },
        () => {},
      );
    };
    ask();
    const timer = setInterval(ask, SYSTEM_LOAD_POLL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, [getSystemLoad]);

  return snapshot;
}

import { useHelper } from "../data/HelperProvider";
import { errorText } from "../data/shell";
import type { PendingPairing } from "../data/types";

// A browser extension asks to pair: Allow hands it the token, Deny drops the request.
export function PairingBanner({ request }: { request: PendingPairing }) {
  const { approvePairing, denyPairing, setNotice } = useHelper();
  return (
    <div className="pairing-banner" role="alertdialog" aria-label="Connection request">
      <span>
        <strong>{request.name}</strong> wants to connect.
      </span>
      <button
        type="button"
        className="btn btn-signal btn-sm"
        onClick={() => approvePairing(request.id).catch((err) => setNotice(errorText(err)))}
      >
        Allow
      </button>
      <button type="button" className="btn btn-ghost btn-sm" onClick={() => denyPairing(request.id).catch(() => {})}>
        Deny
      </button>
    </div>
  );
}

import type { StartupFailure } from "../data/startup";

// Until the settings are there: the loading text, or the failed load's error
// with a Retry (the load is also tried again by itself after a pause).
export function LoadingView({ failure, onRetry }: { failure: StartupFailure | null; onRetry: () => void }) {
  if (!failure) {
    return (
      <div className="main loading-view">
        <p>Loading…</p>
      </div>
    );
  }
  return (
    <div className="main loading-view">
      <div className="banner banner-danger load-failure" role="alert">
        <span>Could not load the workspace: {failure.error}</span>
      </div>
      <p className="hint">Trying again in {Math.round(failure.retryInMs / 1000)} s.</p>
      <button type="button" className="btn btn-ghost btn-sm" onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

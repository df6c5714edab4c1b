import type { RuntimeSnapshot } from "../data/types";
import { BrandDot } from "./BrandDot";
import { apiStatusLabel } from "./apiStatus";
import { TABS, type Tab } from "./tabs";

interface Props {
  active: Tab;
  onSelect: (tab: Tab) => void;
  runtime: RuntimeSnapshot | null;
}

export function TopBar({ active, onSelect, runtime }: Props) {
  return (
    <header className="topbar">
      <div className="brand">
        <BrandDot />
        <span className="brand-name">tallowby</span>
        <span className="brand-suffix">Deskwright</span>
      </div>
      <nav className="nav">
        {TABS.map((tab) => (
          <button key={tab} type="button" className={tab === active ? "on" : undefined} onClick={() => onSelect(tab)}>
            {tab}
          </button>
        ))}
      </nav>
      <div className="topbar-right">
        {runtime && (
          <span
            className={runtime.apiServer.running ? "api-chip" : "api-chip down"}
            title={runtime.apiServer.error ?? undefined}
          >
            <span className="dot" aria-hidden="true" />
            {apiStatusLabel(runtime)}
          </span>
        )}
      </div>
    </header>
  );
}

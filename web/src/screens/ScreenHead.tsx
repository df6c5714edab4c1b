import type { ReactNode } from "react";

// The head every screen opens with: an eyebrow line behind the brand dot,
// the title, an optional line below it and the screen's buttons on the right.
export function ScreenHead({ eyebrow, title, sub, actions }: { eyebrow: string; title: string; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="section-head">
      <div>
        <div className="eyebrow">
          <span className="brand-dot" aria-hidden="true" />
          {eyebrow}
        </div>
        <h1>{title}</h1>
        {sub && <p className="sub">{sub}</p>}
      </div>
      {actions && <div className="head-actions">{actions}</div>}
    </div>
  );
}

import type { ReactNode } from "react";
import { BrandDot } from "../frame/BrandDot";

// The head every screen opens with: an eyebrow line behind the brand dot,
// the title, an optional line below it and the screen's buttons on the right.
// `className` adds the screen's own class beside "section-head".
export function ScreenHead(props: { eyebrow: string; title: string; sub?: ReactNode; actions?: ReactNode; className?: string }) {
  const { eyebrow, title, sub, actions, className } = props;
  return (
    <div className={className ? `section-head ${className}` : "section-head"}>
      <div>
        <div className="eyebrow">
          <BrandDot />
          {eyebrow}
        </div>
        <h1>{title}</h1>
        {sub && <p className="sub">{sub}</p>}
      </div>
      {actions && <div className="head-actions">{actions}</div>}
    </div>
  );
}

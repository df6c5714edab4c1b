import { useEffect, useRef } from "react";
import { pulseBrandDot } from "./brandPulse";

// The brand's green dot, with its pulse.
export function BrandDot() {
  const dot = useRef<HTMLSpanElement>(null);
  useEffect(() => pulseBrandDot(dot.current!), []);
  return <span ref={dot} className="brand-dot" aria-hidden="true" />;
}

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { HelperProvider } from "./data/HelperProvider";
import { AppFrame } from "./frame/AppFrame";
import { followWindowActivity } from "./frame/windowActivity";

// The faces load now rather than when the first screen's text is laid out, so
// that screen is painted once with its own fonts instead of again after a swap.
document.fonts.forEach((face) => {
  face.load().catch(() => {});
});

followWindowActivity();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <HelperProvider>
      <AppFrame />
    </HelperProvider>
  </StrictMode>,
);

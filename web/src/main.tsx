import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { HelperProvider } from "./data/HelperProvider";
import { AppFrame } from "./frame/AppFrame";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <HelperProvider>
      <AppFrame />
    </HelperProvider>
  </StrictMode>,
);

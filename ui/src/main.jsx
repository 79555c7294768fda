import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./i18n.js";
import "./index.css";
import AppShell from "./components/AppShell.jsx";

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);

import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./locales/en.js";
import vi from "./locales/vi.js";

// React escapes what it renders, so i18next must not escape a second time.
i18n.use(initReactI18next).init({
  resources: { vi: { translation: vi }, en: { translation: en } },
  lng: "vi",
  fallbackLng: "vi",
  interpolation: { escapeValue: false },
});

export default i18n;

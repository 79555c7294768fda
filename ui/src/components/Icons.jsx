// Outline icons drawn in a 24-unit box, stroked in the current text colour.
const GEAR_TEETH =
  "M18.80 9.34L19.08 10.21L21.38 10.47L21.38 13.53L19.08 13.79L18.69 14.93L18.27 15.73L19.71 17.55L17.55 19.71" +
  "L15.73 18.27L14.66 18.80L13.79 19.08L13.53 21.38L10.47 21.38L10.21 19.08L9.07 18.69L8.27 18.27L6.45 19.71" +
  "L4.29 17.55L5.73 15.73L5.20 14.66L4.92 13.79L2.62 13.53L2.62 10.47L4.92 10.21L5.31 9.07L5.73 8.27L4.29 6.45" +
  "L6.45 4.29L8.27 5.73L9.34 5.20L10.21 4.92L10.47 2.62L13.53 2.62L13.79 4.92L14.93 5.31L15.73 5.73L17.55 4.29" +
  "L19.71 6.45L18.27 8.27Z";

function Outline({ className, strokeWidth, round, children }) {
  return (
    <svg
      className={className}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap={round ? "round" : undefined}
      strokeLinejoin={round ? "round" : undefined}
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function InfoCircleIcon({ className }) {
  return (
    <Outline className={className} strokeWidth={1.5} round>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 11v5.5M12 7.75v.01" />
    </Outline>
  );
}

export function GearIcon({ className }) {
  return (
    <Outline className={className} strokeWidth={1.5} round>
      <path d={GEAR_TEETH} />
      <circle cx="12" cy="12" r="3" />
    </Outline>
  );
}

export function CloseIcon({ className }) {
  return (
    <Outline className={className} strokeWidth={2}>
      <path d="M6 18L18 6M6 6l12 12" />
    </Outline>
  );
}

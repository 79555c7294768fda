// The page's framed panel. The home page's cards float (shadow); the tool cards sit inside a box.
export default function Card({ padding = "p-5", floating = true, children, ...rest }) {
  const shadow = floating ? " shadow-2xl shadow-black/30" : "";
  return (
    <div className={`rounded-2xl border border-slate-800 bg-slate-900/80 ${padding}${shadow}`} {...rest}>
      {children}
    </div>
  );
}

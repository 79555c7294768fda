import { useLayoutEffect, useRef, useState } from "react";

// A text field that writes its value into the page only when the value changes, never on a render
// for anything else. The browser changes the field before the input event's listeners run, and what
// was waiting to run (a late answer, an event) may run between the page's capturing and bubbling
// listeners: a controlled field re-rendered there would put the old text back, and the change
// handler would then see nothing typed or pasted.
export default function TextInput({ value, ...props }) {
  const field = useRef(null);
  const [initial] = useState(value);
  useLayoutEffect(() => {
    if (field.current.value !== value) field.current.value = value;
  }, [value]);
  return <input type="text" {...props} ref={field} defaultValue={initial} />;
}

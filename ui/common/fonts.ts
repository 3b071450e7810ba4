// Inter in the weights the interface uses. Each of these sheets declares the
// Latin, Latin Extended, Cyrillic, Cyrillic Extended, Greek, Greek Extended
// and Vietnamese faces with their unicode ranges and font-display: swap, so
// the browser fetches only the ranges a page shows and paints text in the
// fallback (system-ui) until Inter arrives. Only their .woff2 files are
// embedded (index/woff2Only.ts).
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource/inter/700.css";

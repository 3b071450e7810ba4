// Global styles of the interface, in cascade order: tokens first, then the
// font faces, the page behaviour and the shared controls.
import "./tokens.css";
import "./fonts";
import "./page.css";
import "./controls.css";

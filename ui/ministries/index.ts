export { Groups } from "./Groups";

export { Groups } from "./Groups";
export { GroupDetail } from "./GroupDetail";

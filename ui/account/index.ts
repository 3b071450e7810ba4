export { Login } from "./Login";
export { OrgSelect } from "./OrgSelect";

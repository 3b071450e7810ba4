export function OrgSelect() {
  return <div className="account-screen" />;
}

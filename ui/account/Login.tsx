export function Login() {
  return <div className="account-screen" />;
}

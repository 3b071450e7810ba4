import { WifiOff } from "lucide-react";
import { useOnline } from "../data/online";

export function OfflinePill() {
  const online = useOnline();
  if (online) return null;
  return (
    <div className="offline-pill" role="status">
      <WifiOff size={11} aria-hidden="true" />
      <span>Offline</span>
    </div>
  );
}

// What the build puts in place of the backend client's realtime, file-storage
// and edge-function parts (../index/clientParts). The application talks to
// its backend only through authentication, tables and server functions over
// REST; the other three parts would be ~60 kB more script for every start to
// fetch and parse, for code that never runs.
//
// The client still makes each part as it is constructed and tells the
// realtime part about every new token, so these take exactly those calls and
// nothing else: any other use is a mistake in this program, and says which
// part is missing instead of failing somewhere inside the client.

function absent(part: string): never {
  throw new Error(`o cliente do backend foi montado sem ${part}`);
}

export class RealtimeClient {
  constructor(_endpoint?: string, _options?: unknown) {}
  /** Told of every sign-in and refresh; there are no channels to pass it on to. */
  setAuth(_token?: string | null): Promise<void> {
    return Promise.resolve();
  }
  channel(): never {
    return absent("tempo real (realtime)");
  }
  getChannels(): never {
    return absent("tempo real (realtime)");
  }
  removeChannel(): never {
    return absent("tempo real (realtime)");
  }
  removeAllChannels(): never {
    return absent("tempo real (realtime)");
  }
}

export class StorageClient {
  constructor(_url?: string, _headers?: unknown, _fetch?: unknown, _options?: unknown) {}
  from(): never {
    return absent("armazenamento de arquivos (storage)");
  }
}

export class FunctionsClient {
  constructor(_url?: string, _options?: unknown) {}
  invoke(): never {
    return absent("funções de borda (functions)");
  }
}

// Named by the client's own exports; nothing here reads them.
export const FunctionRegion = Object.freeze({ Any: "any" });
export class FunctionsError extends Error {}
export class FunctionsFetchError extends FunctionsError {}
export class FunctionsHttpError extends FunctionsError {}
export class FunctionsRelayError extends FunctionsError {}

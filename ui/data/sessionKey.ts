// Apart from the client so that the index page's build can name the key
// without evaluating the client.

/** Secret-store key of the persisted session. */
export const SESSION_KEY = "harmonela-session";

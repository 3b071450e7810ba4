// Apart from the cache access layer so that the index page's build can name
// the address without evaluating that layer.

/** The local cache database, as the host's database service names it. */
export const CACHE_DATABASE = "sqlite:harmonela.db";

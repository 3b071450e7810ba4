// Settings fixed at build time (see vite.config.ts).
declare const __HARMONELA_SUPABASE_URL__: string;
declare const __HARMONELA_SUPABASE_ANON_KEY__: string;
declare const __HARMONELA_VERSION__: string;
declare const __HARMONELA_AUTOMATION__: boolean;

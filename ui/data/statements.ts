// Every SQL statement the interface runs against the local cache, by table.
// These texts are the only SQL in the interface: screens import them from
// here. "?" are positional parameters, in the order given beside each one.

// -- sync_metadata -------------------------------------------------------------
/** key */
export const SELECT_SYNC_VALUE = "SELECT value FROM sync_metadata WHERE key = ?";
/** key, value */
export const UPSERT_SYNC_VALUE = "INSERT OR REPLACE INTO sync_metadata (key, value) VALUES (?, ?)";

// -- songs ---------------------------------------------------------------------
/** id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at */
// The three main rows are updated in place (never replaced), so that writing
// one does not cascade away the links and entries that name it.
export const UPSERT_SONG =
  "INSERT INTO songs (id, org_id, youtube_url, title, artist, thumbnail_url, duration_seconds, song_type, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET org_id = excluded.org_id, youtube_url = excluded.youtube_url, title = excluded.title, artist = excluded.artist, thumbnail_url = excluded.thumbnail_url, duration_seconds = excluded.duration_seconds, song_type = excluded.song_type, created_at = excluded.created_at, updated_at = excluded.updated_at";
// Songs made in the same instant (a bulk import) come in the order of their
// ids, so that the first rows of the list are the same read alone or whole.
/** org id */
export const SELECT_SONGS_BY_ORG_NEWEST = "SELECT * FROM songs WHERE org_id = ? ORDER BY created_at DESC, id";
/** org id, how many: the first rows of SELECT_SONGS_BY_ORG_NEWEST */
export const SELECT_NEWEST_SONGS_BY_ORG = "SELECT * FROM songs WHERE org_id = ? ORDER BY created_at DESC, id LIMIT ?";
/** org id */
export const COUNT_SONGS_BY_ORG = "SELECT COUNT(*) AS n FROM songs WHERE org_id = ?";
/** org id */
export const SELECT_SONGS_BY_ORG_BY_TITLE = "SELECT * FROM songs WHERE org_id = ? ORDER BY title";
/** ministry id */
export const SELECT_SONGS_OF_GROUP =
  "SELECT s.* FROM songs s JOIN song_groups sg ON sg.song_id = s.id WHERE sg.group_id = ? ORDER BY s.title";
/** every song id, all organisations */
export const SELECT_ALL_SONG_IDS = "SELECT id FROM songs";
/** org id */
export const SELECT_SONG_IDS_BY_ORG = "SELECT id FROM songs WHERE org_id = ?";
/** song id */
export const DELETE_SONG = "DELETE FROM songs WHERE id = ?";

// -- groups (ministries) -------------------------------------------------------
/** id, org_id, name, color_index, updated_at */
export const UPSERT_GROUP =
  "INSERT INTO groups (id, org_id, name, color_index, updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET org_id = excluded.org_id, name = excluded.name, color_index = excluded.color_index, updated_at = excluded.updated_at";
/** org id */
export const SELECT_GROUP_NAMES_BY_ORG = "SELECT id, name FROM groups WHERE org_id = ?";
/** org id */
export const SELECT_GROUPS_BY_ORG_BY_NAME = "SELECT * FROM groups WHERE org_id = ? ORDER BY name";
/** ministry id */
export const SELECT_GROUP_BY_ID = "SELECT * FROM groups WHERE id = ?";
/** org id */
export const SELECT_GROUP_COLORS_BY_ORG_BY_NAME = "SELECT id, name, color_index FROM groups WHERE org_id = ? ORDER BY name";
/** org id */
export const SELECT_GROUP_COLORS_BY_ORG = "SELECT id, name, color_index FROM groups WHERE org_id = ?";
/** org id */
export const SELECT_GROUP_IDS_BY_ORG = "SELECT id FROM groups WHERE org_id = ?";
/** ministry id */
export const DELETE_GROUP = "DELETE FROM groups WHERE id = ?";

// -- song_groups ---------------------------------------------------------------
/** song id, ministry id */
export const UPSERT_SONG_GROUP = "INSERT OR REPLACE INTO song_groups (song_id, group_id) VALUES (?, ?)";
/** song id, ministry id */
export const DELETE_SONG_GROUP = "DELETE FROM song_groups WHERE song_id = ? AND group_id = ?";
/** org id */
export const SELECT_SONG_GROUPS_BY_ORG =
  "SELECT sg.song_id, sg.group_id FROM song_groups sg JOIN songs s ON sg.song_id = s.id WHERE s.org_id = ?";
/** org id, how many: the links of the songs SELECT_NEWEST_SONGS_BY_ORG reads */
export const SELECT_SONG_GROUPS_OF_NEWEST_BY_ORG =
  "SELECT song_id, group_id FROM song_groups WHERE song_id IN (SELECT id FROM songs WHERE org_id = ? ORDER BY created_at DESC, id LIMIT ?)";
/** org id */
export const SELECT_SONG_COUNTS_BY_GROUP =
  "SELECT group_id, COUNT(*) as cnt FROM song_groups sg JOIN songs s ON sg.song_id = s.id WHERE s.org_id = ? GROUP BY group_id";
/** every link, all organisations */
export const SELECT_ALL_SONG_GROUPS = "SELECT song_id, group_id FROM song_groups";

// -- playlists (services) ------------------------------------------------------
/** id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at */
export const UPSERT_PLAYLIST =
  "INSERT INTO playlists (id, org_id, name, scheduled_at, scheduled_end, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET org_id = excluded.org_id, name = excluded.name, scheduled_at = excluded.scheduled_at, scheduled_end = excluded.scheduled_end, created_at = excluded.created_at, updated_at = excluded.updated_at";
/** org id */
export const SELECT_PLAYLISTS_BY_ORG = "SELECT * FROM playlists WHERE org_id = ? ORDER BY scheduled_at ASC";
/** service id */
export const SELECT_PLAYLIST_BY_ID = "SELECT * FROM playlists WHERE id = ?";
/** org id */
export const SELECT_PLAYLIST_IDS_BY_ORG = "SELECT id FROM playlists WHERE org_id = ?";
/** service id */
export const DELETE_PLAYLIST = "DELETE FROM playlists WHERE id = ?";

// -- playlist_songs (section entries) -------------------------------------------
/** service id */
export const DELETE_PLAYLIST_SONGS = "DELETE FROM playlist_songs WHERE playlist_id = ?";
/** playlist_id, section_id, song_id, position, group_id, section_label */
export const INSERT_PLAYLIST_SONG =
  "INSERT INTO playlist_songs (playlist_id, section_id, song_id, position, group_id, section_label) VALUES (?, ?, ?, ?, ?, ?)";
/** org id */
export const SELECT_PLAYLIST_SONGS_BY_ORG =
  "SELECT ps.playlist_id, ps.section_id, ps.song_id, ps.position, ps.group_id, ps.section_label FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id WHERE p.org_id = ?";
/** org id */
export const SELECT_PLAYLIST_SONG_IDS_BY_ORG =
  "SELECT ps.playlist_id, ps.song_id FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id WHERE p.org_id = ?";
/** org id: every entry of the organisation's services with its song's link, each service in position order */
export const SELECT_SERVICE_SONG_LINKS_BY_ORG =
  "SELECT ps.playlist_id, ps.song_id, ps.position, s.youtube_url FROM playlist_songs ps JOIN playlists p ON p.id = ps.playlist_id JOIN songs s ON s.id = ps.song_id WHERE p.org_id = ? ORDER BY ps.playlist_id, ps.position";
/** service id */
export const SELECT_PLAYLIST_SONG_IDS = "SELECT song_id FROM playlist_songs WHERE playlist_id = ?";
/** service id */
export const SELECT_PLAYLIST_SONGS_IN_ORDER = "SELECT * FROM playlist_songs WHERE playlist_id = ? ORDER BY position";
/** service id: the songs its entries name, read in the same moment as the entries */
export const SELECT_SONGS_OF_PLAYLIST =
  "SELECT * FROM songs WHERE id IN (SELECT song_id FROM playlist_songs WHERE playlist_id = ?)";

// -- song_loudness (this computer's measurements of its audio files) --------------
/** every measurement */
export const SELECT_ALL_SONG_LOUDNESS =
  "SELECT song_id, file_size, file_mtime_ms, integrated_lufs, true_peak_dbtp FROM song_loudness";
/** song_id, file_size, file_mtime_ms, integrated_lufs, true_peak_dbtp, measured_at */
export const UPSERT_SONG_LOUDNESS =
  "INSERT INTO song_loudness (song_id, file_size, file_mtime_ms, integrated_lufs, true_peak_dbtp, measured_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (song_id) DO UPDATE SET file_size = excluded.file_size, file_mtime_ms = excluded.file_mtime_ms, integrated_lufs = excluded.integrated_lufs, true_peak_dbtp = excluded.true_peak_dbtp, measured_at = excluded.measured_at";

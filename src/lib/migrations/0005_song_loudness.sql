-- Loudness of each downloaded song as measured on this computer (EBU R128),
-- for playing every song at one level. Keyed by the song and the file it was
-- measured from: another file (size or modification time) is measured again.
CREATE TABLE IF NOT EXISTS song_loudness (
  song_id         TEXT PRIMARY KEY REFERENCES songs(id) ON DELETE CASCADE,
  file_size       INTEGER NOT NULL,
  file_mtime_ms   INTEGER NOT NULL,
  integrated_lufs REAL NOT NULL,
  true_peak_dbtp  REAL NOT NULL,
  measured_at     TEXT NOT NULL
);

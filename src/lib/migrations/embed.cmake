# The migration texts ship inside the executable byte for byte as they are in
# this folder: their SHA-384 digests are recorded in every user's database, so
# the build must not touch them (no line-end or encoding conversion).
# Included from the root list file, so the function sets the variable there.
include(${CMAKE_SOURCE_DIR}/cmake/Embed.cmake)

foreach(harmonela_migration_file
    0001_initial_schema
    0002_groups_color_index
    0003_song_type
    0004_playlist_horario_e_secao
    0005_song_loudness)
  string(SUBSTRING "${harmonela_migration_file}" 0 4 harmonela_migration_number)
  harmonela_embed_file(HARMONELA_EMBED_SOURCES
    "harmonela_migration_${harmonela_migration_number}"
    "${CMAKE_SOURCE_DIR}/src/lib/migrations/${harmonela_migration_file}.sql")
endforeach()

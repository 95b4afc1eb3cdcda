# Signs the releases the signed-update tests publish, with the same commands the release pipeline
# uses (run as a build step, so that the Windows tests under Wine get them too):
#   next.json      version 0.9.8 with PROGRAM as the file for artifact key KEY, served as /dl/NAME
#   newer.json     version 0.9.9 with no files
#   <manifest>.<k>.sig  its signature by key k (a, b: compiled into the test program; c: not)
# cmake -DPROGRAM=... -DNAME=... -DKEY=... -DKEYS=<dir with a/ b/ c/> -DOUT=<dir> -DOPENSSL=...
#       -P signed_release.cmake
file(SHA256 "${PROGRAM}" digest)
file(SIZE "${PROGRAM}" size)
file(MAKE_DIRECTORY "${OUT}")
file(WRITE "${OUT}/next.json"
     "{\"version\":\"0.9.8\",\"released_at\":0,\"notes_url\":\"https://example.test/notes\","
     "\"min_supported\":\"\",\"files\":{\"${KEY}\":{\"url\":\"/dl/${NAME}\",\"sha256\":\"${digest}\","
     "\"size\":${size}}},\"installer\":null}\n")
file(WRITE "${OUT}/newer.json" "{\"version\":\"0.9.9\",\"files\":{}}\n")
foreach(pair next:a next:b next:c newer:a)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 m)
  list(GET pair 1 k)
  execute_process(COMMAND "${OPENSSL}" dgst -sha256 -sign "${KEYS}/${k}/release-key.pem"
                          -out "${OUT}/${m}.${k}.der" "${OUT}/${m}.json"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${OPENSSL}" base64 -A -in "${OUT}/${m}.${k}.der"
                  OUTPUT_FILE "${OUT}/${m}.${k}.sig" COMMAND_ERROR_IS_FATAL ANY)
  file(APPEND "${OUT}/${m}.${k}.sig" "\n")
  file(REMOVE "${OUT}/${m}.${k}.der")
endforeach()

# Rewrites the help pages in `dir` so that every link to a topic that no page
# there documents shows its text without the link.
unlink_missing_topics <- function(dir) {
  files <- list.files(dir, pattern = "\\.Rd$", full.names = TRUE)
  pages <- lapply(files, readLines, warn = FALSE)
  aliases <- sub("^\\\\alias\\{(.*)\\}$", "\\1", grep("^\\\\alias\\{", unlist(pages), value = TRUE))
  # \link[=topic]{text} keeps its text, \link{topic} its topic.
  unlink <- function(line) {
    links <- regmatches(line, gregexpr("\\\\link(\\[=[^]]+\\])?\\{[^}]*\\}", line))[[1]]
    for (link in links) {
      parts <- regmatches(link, regexec("^\\\\link(\\[=([^]]+)\\])?\\{([^}]*)\\}$", link))[[1]]
      topic <- if (nzchar(parts[[3]])) parts[[3]] else parts[[4]]
      if (!topic %in% aliases) line <- sub(link, parts[[4]], line, fixed = TRUE)
    }
    line
  }
  for (i in seq_along(files)) {
    text <- vapply(pages[[i]], unlink, "", USE.NAMES = FALSE)
    if (!identical(text, pages[[i]])) writeLines(text, files[[i]])
  }
}

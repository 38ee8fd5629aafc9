// Band-gain kernel family.

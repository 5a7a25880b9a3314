-- SELECTs that zb and SQLite both read and must answer alike, one per line, run against the four
-- tables of tests/zb_differential_test.cpp (a, b, c and the empty e). ?1 is the text "apple",
-- ?2 the text "z" (string literals differ: zb quotes texts in double quotes, SQLite names there).
-- Rows compare as multisets unless the outermost clause is an ORDER BY, which here always orders
-- totally. Equality is written == as well as =: both engines read both.
--
-- Left out, because the two engines define them differently (zb's results hold):
--   LIKE (a regular expression match in zb), NULL inside IN lists, avg of integers (integer in
--   zb), || (zb folds x || NULL at compile time and means a logical or), ! and non-bool
--   conditions (zb asks for a bool), integer overflow, division by zero, comparisons of values of
--   different types, sum of texts, double-quoted texts, a sub-select's alias as a field qualifier
--   (zb names a sub-select's fields unqualified), LIMIT or OFFSET without a total ORDER BY,
--   NOT before a condition (zb negates with !), DESC on one key of several (zb's ORDER BY has
--   one direction for its whole list), the same field twice in a select list (a duplicate name
--   in zb), GROUP BY over no rows (zb yields a row, SQLite none).
SELECT * FROM a WHERE id = 2
SELECT id, name FROM a WHERE id = 2 ORDER BY id, name
SELECT * FROM a WHERE id == 2
SELECT id, name FROM a WHERE id == 2 ORDER BY id, name
SELECT * FROM a WHERE id != 2
SELECT id, name FROM a WHERE id != 2 ORDER BY id, name
SELECT * FROM a WHERE id < 3
SELECT id, name FROM a WHERE id < 3 ORDER BY id, name
SELECT * FROM a WHERE id <= 3
SELECT id, name FROM a WHERE id <= 3 ORDER BY id, name
SELECT * FROM a WHERE id > 5
SELECT id, name FROM a WHERE id > 5 ORDER BY id, name
SELECT * FROM a WHERE id >= 5
SELECT id, name FROM a WHERE id >= 5 ORDER BY id, name
SELECT * FROM a WHERE g == 10
SELECT id, name FROM a WHERE g == 10 ORDER BY id, name
SELECT * FROM a WHERE g != 20
SELECT id, name FROM a WHERE g != 20 ORDER BY id, name
SELECT * FROM a WHERE name == ?1
SELECT id, name FROM a WHERE name == ?1 ORDER BY id, name
SELECT * FROM a WHERE name != ?1
SELECT id, name FROM a WHERE name != ?1 ORDER BY id, name
SELECT * FROM a WHERE name < ?1
SELECT id, name FROM a WHERE name < ?1 ORDER BY id, name
SELECT * FROM a WHERE name > ?1
SELECT id, name FROM a WHERE name > ?1 ORDER BY id, name
SELECT * FROM a WHERE name >= ?1
SELECT id, name FROM a WHERE name >= ?1 ORDER BY id, name
SELECT * FROM a WHERE id IS NULL
SELECT id, name FROM a WHERE id IS NULL ORDER BY id, name
SELECT * FROM a WHERE id IS NOT NULL
SELECT id, name FROM a WHERE id IS NOT NULL ORDER BY id, name
SELECT * FROM a WHERE name IS NULL
SELECT id, name FROM a WHERE name IS NULL ORDER BY id, name
SELECT * FROM a WHERE name IS NOT NULL
SELECT id, name FROM a WHERE name IS NOT NULL ORDER BY id, name
SELECT * FROM a WHERE g IS NULL
SELECT id, name FROM a WHERE g IS NULL ORDER BY id, name
SELECT * FROM a WHERE id == 1 AND g == 10
SELECT id, name FROM a WHERE id == 1 AND g == 10 ORDER BY id, name
SELECT * FROM a WHERE id == 1 OR g == 20
SELECT id, name FROM a WHERE id == 1 OR g == 20 ORDER BY id, name
SELECT * FROM a WHERE id > 2 AND name IS NOT NULL
SELECT id, name FROM a WHERE id > 2 AND name IS NOT NULL ORDER BY id, name
SELECT * FROM a WHERE name == ?1 OR name IS NULL
SELECT id, name FROM a WHERE name == ?1 OR name IS NULL ORDER BY id, name
SELECT * FROM a WHERE id IN (1, 3, 5)
SELECT id, name FROM a WHERE id IN (1, 3, 5) ORDER BY id, name
SELECT * FROM a WHERE id NOT IN (1, 3, 5)
SELECT id, name FROM a WHERE id NOT IN (1, 3, 5) ORDER BY id, name
SELECT * FROM a WHERE g IN (10, 30)
SELECT id, name FROM a WHERE g IN (10, 30) ORDER BY id, name
SELECT * FROM a WHERE name IN (?1, ?2)
SELECT id, name FROM a WHERE name IN (?1, ?2) ORDER BY id, name
SELECT * FROM a WHERE name NOT IN (?1, ?2)
SELECT id, name FROM a WHERE name NOT IN (?1, ?2) ORDER BY id, name
SELECT * FROM a WHERE id BETWEEN 2 AND 5
SELECT id, name FROM a WHERE id BETWEEN 2 AND 5 ORDER BY id, name
SELECT * FROM a WHERE id NOT BETWEEN 2 AND 5
SELECT id, name FROM a WHERE id NOT BETWEEN 2 AND 5 ORDER BY id, name
SELECT * FROM a WHERE g BETWEEN 10 AND 20
SELECT id, name FROM a WHERE g BETWEEN 10 AND 20 ORDER BY id, name
SELECT * FROM a WHERE name BETWEEN ?1 AND ?2
SELECT id, name FROM a WHERE name BETWEEN ?1 AND ?2 ORDER BY id, name
SELECT * FROM a WHERE id + g > 20
SELECT id, name FROM a WHERE id + g > 20 ORDER BY id, name
SELECT * FROM a WHERE id * 2 == g - 18
SELECT id, name FROM a WHERE id * 2 == g - 18 ORDER BY id, name
SELECT * FROM a WHERE g - id < 10
SELECT id, name FROM a WHERE g - id < 10 ORDER BY id, name
SELECT * FROM a WHERE (id > 3 OR g == 10) AND name IS NOT NULL
SELECT id, name FROM a WHERE (id > 3 OR g == 10) AND name IS NOT NULL ORDER BY id, name
SELECT * FROM a WHERE id < 0
SELECT id, name FROM a WHERE id < 0 ORDER BY id, name
SELECT * FROM a WHERE -id < -4
SELECT id, name FROM a WHERE -id < -4 ORDER BY id, name
SELECT * FROM b WHERE aid == 1
SELECT tag, n FROM b WHERE aid == 1
SELECT * FROM b WHERE aid != 1
SELECT tag, n FROM b WHERE aid != 1
SELECT * FROM b WHERE tag == ?2
SELECT tag, n FROM b WHERE tag == ?2
SELECT * FROM b WHERE tag != ?2
SELECT tag, n FROM b WHERE tag != ?2
SELECT * FROM b WHERE n > 4
SELECT tag, n FROM b WHERE n > 4
SELECT * FROM b WHERE n IS NULL
SELECT tag, n FROM b WHERE n IS NULL
SELECT * FROM b WHERE tag IS NULL OR n < 3
SELECT tag, n FROM b WHERE tag IS NULL OR n < 3
SELECT * FROM b WHERE aid IN (1, 6, 9)
SELECT tag, n FROM b WHERE aid IN (1, 6, 9)
SELECT * FROM b WHERE n BETWEEN 3 AND 6
SELECT tag, n FROM b WHERE n BETWEEN 3 AND 6
SELECT * FROM b WHERE aid * n > 10
SELECT tag, n FROM b WHERE aid * n > 10
SELECT * FROM b WHERE aid IS NULL AND tag IS NOT NULL
SELECT tag, n FROM b WHERE aid IS NULL AND tag IS NOT NULL
SELECT id + 1 FROM a
SELECT id - g FROM a
SELECT id * g FROM a
SELECT -g FROM a
SELECT id < g FROM a
SELECT id == 2 FROM a
SELECT name == ?1 FROM a
SELECT id IS NULL FROM a
SELECT name IS NOT NULL FROM a
SELECT id, g, id + g FROM a
SELECT name, g, name == ?1 FROM a
SELECT id BETWEEN 2 AND 4 FROM a
SELECT id IN (1, 2) FROM a
SELECT g > 10 AND id < 5 FROM a
SELECT g > 10 OR id < 5 FROM a
SELECT count(*) FROM a
SELECT count(*) FROM e
SELECT count(*) FROM a WHERE id > 100
SELECT count(id) FROM a
SELECT count(k) FROM e
SELECT count(id) FROM a WHERE id > 100
SELECT count(name) FROM a
SELECT count(s) FROM e
SELECT count(name) FROM a WHERE id > 100
SELECT sum(id) FROM a
SELECT sum(k) FROM e
SELECT sum(id) FROM a WHERE id > 100
SELECT sum(g) FROM a
SELECT sum(g) FROM a WHERE id > 100
SELECT min(id) FROM a
SELECT min(k) FROM e
SELECT min(id) FROM a WHERE id > 100
SELECT max(id) FROM a
SELECT max(k) FROM e
SELECT max(id) FROM a WHERE id > 100
SELECT min(name) FROM a
SELECT min(s) FROM e
SELECT min(name) FROM a WHERE id > 100
SELECT max(name) FROM a
SELECT max(s) FROM e
SELECT max(name) FROM a WHERE id > 100
SELECT count(*), sum(g), min(g), max(g) FROM a
SELECT count(*), sum(k), min(k), max(k) FROM e
SELECT count(*), sum(g), min(g), max(g) FROM a WHERE id > 100
SELECT g, count(*) FROM a GROUP BY g
SELECT g, count(*) FROM a GROUP BY g ORDER BY g
SELECT g, sum(id) FROM a GROUP BY g
SELECT g, sum(id) FROM a GROUP BY g ORDER BY g
SELECT g, min(name) FROM a GROUP BY g
SELECT g, min(name) FROM a GROUP BY g ORDER BY g
SELECT g, max(id) FROM a GROUP BY g
SELECT g, max(id) FROM a GROUP BY g ORDER BY g
SELECT name, count(*) FROM a GROUP BY name
SELECT name, count(*) FROM a GROUP BY name ORDER BY name
SELECT name, count(id) FROM a GROUP BY name
SELECT name, count(id) FROM a GROUP BY name ORDER BY name
SELECT name, sum(g) FROM a GROUP BY name
SELECT name, sum(g) FROM a GROUP BY name ORDER BY name
SELECT g, count(name), max(name) FROM a GROUP BY g
SELECT g, count(name), max(name) FROM a GROUP BY g ORDER BY g
SELECT aid, count(*) FROM b GROUP BY aid
SELECT aid, sum(n) FROM b GROUP BY aid
SELECT tag, count(*) FROM b GROUP BY tag
SELECT tag, min(n), max(n) FROM b GROUP BY tag
SELECT aid, count(tag) FROM b GROUP BY aid
SELECT g, count(*) FROM a WHERE id > 2 GROUP BY g
SELECT aid, tag, count(*) FROM b GROUP BY aid, tag
SELECT g, label FROM c GROUP BY g, label
SELECT DISTINCT name FROM a
SELECT DISTINCT g FROM a
SELECT DISTINCT name, g FROM a
SELECT DISTINCT aid FROM b
SELECT DISTINCT tag FROM b
SELECT DISTINCT tag, n FROM b
SELECT DISTINCT g FROM c
SELECT DISTINCT g FROM a ORDER BY g
SELECT DISTINCT tag FROM b ORDER BY tag DESC
SELECT id, name, g FROM a ORDER BY id
SELECT id, name, g FROM a ORDER BY id LIMIT 3
SELECT id, name, g FROM a ORDER BY id LIMIT 3 OFFSET 2
SELECT id, name, g FROM a ORDER BY id DESC
SELECT id, name, g FROM a ORDER BY id DESC LIMIT 3
SELECT id, name, g FROM a ORDER BY id DESC LIMIT 3 OFFSET 2
SELECT id, name, g FROM a ORDER BY name, id
SELECT id, name, g FROM a ORDER BY name, id LIMIT 3
SELECT id, name, g FROM a ORDER BY name, id LIMIT 3 OFFSET 2
SELECT id, name, g FROM a ORDER BY g, id
SELECT id, name, g FROM a ORDER BY g, id LIMIT 3
SELECT id, name, g FROM a ORDER BY g, id LIMIT 3 OFFSET 2
SELECT id, name, g FROM a ORDER BY id, g
SELECT id, name, g FROM a ORDER BY id, g LIMIT 3
SELECT id, name, g FROM a ORDER BY id, g LIMIT 3 OFFSET 2
SELECT id, name, g FROM a ORDER BY g, name, id
SELECT id, name, g FROM a ORDER BY g, name, id LIMIT 3
SELECT id, name, g FROM a ORDER BY g, name, id LIMIT 3 OFFSET 2
SELECT id FROM a ORDER BY id LIMIT 0
SELECT id FROM a ORDER BY id LIMIT 100 OFFSET 7
SELECT id FROM a ORDER BY id LIMIT 5 OFFSET 100
SELECT aid, tag, n FROM b ORDER BY aid, tag, n LIMIT 4 OFFSET 1
SELECT aid, tag, n FROM b WHERE n > 2 ORDER BY n, aid, tag
SELECT * FROM a, b WHERE a.id == b.aid
SELECT * FROM a, c WHERE a.g == c.g
SELECT * FROM b, c WHERE b.n * 5 == c.g
SELECT * FROM a, c
SELECT * FROM c, e
SELECT a.name, b.tag FROM a, b WHERE a.id == b.aid AND b.tag == ?2
SELECT a.id, c.label FROM a, c WHERE a.g == c.g AND a.id > 2
SELECT a.id, b.n, c.label FROM a, b, c WHERE a.id == b.aid AND a.g == c.g
SELECT * FROM a LEFT JOIN b ON a.id == b.aid
SELECT * FROM b LEFT JOIN a ON a.id == b.aid
SELECT * FROM a LEFT JOIN c ON a.g == c.g
SELECT * FROM c LEFT JOIN a ON c.g == a.g
SELECT * FROM a LEFT JOIN e ON a.id == e.k
SELECT * FROM e LEFT JOIN a ON a.id == e.k
SELECT * FROM a LEFT JOIN b ON a.id == b.aid AND b.n > 4
SELECT * FROM a LEFT JOIN c ON a.g == c.g OR c.g IS NULL
SELECT a.id, b.tag FROM a LEFT JOIN b ON a.id == b.aid WHERE a.g == 10
SELECT a.name, b.n FROM a LEFT JOIN b ON a.id == b.aid WHERE b.n IS NULL
SELECT * FROM a RIGHT JOIN b ON a.id == b.aid
SELECT * FROM b RIGHT JOIN a ON a.id == b.aid
SELECT * FROM a RIGHT JOIN c ON a.g == c.g
SELECT * FROM c RIGHT JOIN a ON c.g == a.g
SELECT * FROM a RIGHT JOIN e ON a.id == e.k
SELECT * FROM e RIGHT JOIN a ON a.id == e.k
SELECT * FROM a RIGHT JOIN b ON a.id == b.aid AND b.n > 4
SELECT * FROM a RIGHT JOIN c ON a.g == c.g OR c.g IS NULL
SELECT a.id, b.tag FROM a RIGHT JOIN b ON a.id == b.aid WHERE a.g == 10
SELECT a.name, b.n FROM a RIGHT JOIN b ON a.id == b.aid WHERE b.n IS NULL
SELECT * FROM a FULL JOIN b ON a.id == b.aid
SELECT * FROM b FULL JOIN a ON a.id == b.aid
SELECT * FROM a FULL JOIN c ON a.g == c.g
SELECT * FROM c FULL JOIN a ON c.g == a.g
SELECT * FROM a FULL JOIN e ON a.id == e.k
SELECT * FROM e FULL JOIN a ON a.id == e.k
SELECT * FROM a FULL JOIN b ON a.id == b.aid AND b.n > 4
SELECT * FROM a FULL JOIN c ON a.g == c.g OR c.g IS NULL
SELECT a.id, b.tag FROM a FULL JOIN b ON a.id == b.aid WHERE a.g == 10
SELECT a.name, b.n FROM a FULL JOIN b ON a.id == b.aid WHERE b.n IS NULL
SELECT * FROM a WHERE id IN (SELECT aid FROM b)
SELECT * FROM a WHERE id NOT IN (SELECT aid FROM b WHERE aid IS NOT NULL)
SELECT * FROM a WHERE id IN (SELECT aid FROM b WHERE tag == ?2)
SELECT * FROM a WHERE g IN (SELECT g FROM c WHERE label != ?1)
SELECT * FROM a WHERE id IN (SELECT k FROM e)
SELECT * FROM a WHERE name IN (SELECT tag FROM b)
SELECT * FROM b WHERE aid IN (SELECT id FROM a WHERE name == ?1)
SELECT * FROM (SELECT id, name FROM a WHERE g == 10) AS s
SELECT * FROM (SELECT id, name FROM a) AS s WHERE id > 3
SELECT name, count(*) FROM (SELECT name FROM a WHERE id > 1) AS s GROUP BY name
SELECT * FROM (SELECT aid, count(*) AS m FROM b GROUP BY aid) AS s WHERE m > 1
SELECT s.id, c.label FROM (SELECT id, g FROM a) AS s, c WHERE s.g == c.g
SELECT * FROM (SELECT DISTINCT tag FROM b) AS s ORDER BY tag
SELECT * FROM (SELECT id FROM a ORDER BY id LIMIT 3) AS s
